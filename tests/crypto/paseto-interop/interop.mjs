// Signs or verifies one v3.public token with an independent implementation.
// Input from the environment: PASETO_MODE (sign|verify), PASETO_KEY (base64 DER: PKCS#8 to sign,
// SubjectPublicKeyInfo to verify), PASETO_MESSAGE (claims JSON) or PASETO_TOKEN, PASETO_FOOTER,
// PASETO_ASSERTION. Prints the token or the verified claims JSON.
import { PublicProtocol } from 'paseto'
import { SignFactory, VerifyFactory, SecretKeyFromCryptoKey, PublicKeyFromCryptoKey } from 'paseto/v3/public'

const env = process.env
const der = Buffer.from(env.PASETO_KEY, 'base64')
const text = (s) => new TextEncoder().encode(s ?? '')
const algorithm = { name: 'ECDSA', namedCurve: 'P-384' }
const v3 = new PublicProtocol(SignFactory, VerifyFactory)

if (env.PASETO_MODE === 'sign') {
  const key = await SecretKeyFromCryptoKey(await crypto.subtle.importKey('pkcs8', der, algorithm, true, ['sign']))
  const token = await v3.Sign(key, JSON.parse(env.PASETO_MESSAGE), {
    footer: text(env.PASETO_FOOTER), implicitAssertion: text(env.PASETO_ASSERTION),
    addIssuedAt: false, nonExpiring: true,
  })
  process.stdout.write(token)
} else {
  const key = await PublicKeyFromCryptoKey(await crypto.subtle.importKey('spki', der, algorithm, true, ['verify']))
  const { claims } = await v3.Verify(key, env.PASETO_TOKEN, {
    footer: text(env.PASETO_FOOTER), implicitAssertion: text(env.PASETO_ASSERTION), allowNonExpiring: true,
  })
  process.stdout.write(JSON.stringify(claims))
}
